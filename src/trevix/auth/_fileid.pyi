from os import PathLike
from typing import Tuple, Union

def identity(path: Union[str, bytes, "PathLike[str]", "PathLike[bytes]"], /) -> Tuple[int, int, int, int]: ...
