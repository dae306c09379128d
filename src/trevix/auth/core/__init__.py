"""Native core of trevix authentication (the ``token_manager`` extension module)."""
