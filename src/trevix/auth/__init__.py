"""Authentication core of trevix: errors, credential store, system registry, token manager."""
