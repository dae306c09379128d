"""Helpers of the ``trevix`` command that the library never needs: English glosses of the
token manager's messages, local faults in words, the registry file's editor, the table of
environment variables and the shell completion scripts."""
