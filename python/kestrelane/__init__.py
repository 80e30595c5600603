"""Kestrelane: the expression language of a bit-precise taint tracker."""
