from os import PathLike

def identity(
    path: str | bytes | PathLike[str] | PathLike[bytes], /
) -> tuple[int, int, int, int]: ...
