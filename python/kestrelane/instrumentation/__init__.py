"""Instrumentation layer; the compiled ``ast`` extension lives beside this file."""
