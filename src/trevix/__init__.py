"""trevix: command-line tool and SDK; this distribution carries its authentication core."""

__version__ = "0.1.0"
