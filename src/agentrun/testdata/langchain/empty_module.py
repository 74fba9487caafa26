"""A module that defines no public name."""
_private = 1
