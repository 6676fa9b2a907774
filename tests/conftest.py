"""The root of the Python tests. pytest puts this folder on sys.path when it
loads this file (it is no package), so every test imports the shared helpers
as the package `support` (tests/support) and no test patches sys.path."""
