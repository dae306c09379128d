"""Shell completion scripts for bash, zsh and fish, made from the command's own parser, so
that every command and option the parser knows is completed and nothing else."""

from __future__ import annotations

import argparse
from dataclasses import dataclass, field

__all__ = ["SHELLS", "names_a_system", "script"]

SHELLS = ("bash", "zsh", "fish")

# The attribute that marks a positional naming a registered system.
_SYSTEM_ALIAS = "trevix_completes_a_system_alias"


def names_a_system(action: argparse.Action) -> argparse.Action:
    """Mark ``action`` (a positional) as naming a registered system: completed from the
    aliases of the home."""
    setattr(action, _SYSTEM_ALIAS, True)
    return action


# Options whose value is a path of this machine: a directory or any file.
_DIRECTORIES = frozenset({"--home"})
_FILES = frozenset({"--secret-file"})


@dataclass
class _Node:
    """One command of the tree: ``path`` from the program's name on."""

    path: tuple[str, ...]
    commands: list[str] = field(default_factory=list)
    flags: list[str] = field(default_factory=list)  # options that take no value
    valued: list[str] = field(default_factory=list)  # options followed by a value
    choices: list[str] = field(default_factory=list)  # what a positional may be
    aliases: bool = False  # a positional names a registered system


def _walk(parser: argparse.ArgumentParser, path: tuple[str, ...]) -> list[_Node]:
    node = _Node(path)
    nodes = [node]
    for action in parser._actions:
        if action.help == argparse.SUPPRESS:
            continue
        if isinstance(action, argparse._SubParsersAction):
            for name, sub in action.choices.items():
                node.commands.append(name)
                nodes += _walk(sub, (*path, name))
        elif action.option_strings:
            (node.flags if action.nargs == 0 else node.valued).extend(action.option_strings)
        elif action.choices is not None:
            node.choices.extend(str(choice) for choice in action.choices)
        elif getattr(action, _SYSTEM_ALIAS, False):
            node.aliases = True
    return nodes


def script(parser: argparse.ArgumentParser, shell: str) -> str:
    """The completion script of ``parser`` for ``shell`` (one of SHELLS)."""
    nodes = _walk(parser, (parser.prog,))
    make = {"bash": _bash, "zsh": _zsh, "fish": _fish}[shell]
    return make(parser.prog, nodes)


def _valued(nodes: list[_Node]) -> list[str]:
    return sorted({option for node in nodes for option in node.valued})


def _words(node: _Node, aliases: str = "") -> str:
    """The words offered at ``node``; ``aliases`` is the shell's way to list the registered
    systems, asked only where a system alias may come."""
    found = [aliases] if node.aliases and aliases else []
    return " ".join([*node.commands, *node.choices, *found, *node.flags, *node.valued])


def _listing(prog: str) -> str:
    """The registered aliases of the home given so far: the first column of 'system list'."""
    return f"{prog} \"${{home[@]}}\" system list 2>/dev/null | awk 'NR > 1 && NF {{ print $1 }}'"


def _function(prog: str) -> str:
    return "_" + "".join(c if c.isalnum() else "_" for c in prog)


def _steps(nodes: list[_Node], indent: str) -> str:
    """The shell ``case`` arms that follow a command word from one node to the next."""
    arms = []
    for node in nodes:
        key = " ".join(node.path)
        for name in node.commands:
            arms.append(f'{indent}"{key}:{name}") cmd="{key} {name}" ;;')
    return "\n".join(arms)


def _bash(prog: str, nodes: list[_Node]) -> str:
    valued = " | ".join(_valued(nodes))
    aliases = f"$({_listing(prog)})"
    lists = "\n".join(
        f'        "{" ".join(n.path)}") words="{_words(n, aliases)}" ;;' for n in nodes
    )
    name = _function(prog)
    return f"""\
# bash completion of {prog}: eval "$({prog} completion bash)"
{name}() {{
    local cur="${{COMP_WORDS[COMP_CWORD]}}" prev="${{COMP_WORDS[COMP_CWORD-1]}}"
    local cmd="{prog}" i word words="" home=()
    for ((i = 1; i < COMP_CWORD; i++)); do
        word="${{COMP_WORDS[i]}}"
        case "${{COMP_WORDS[i-1]}}" in
            --home) home=(--home "$word"); continue ;;
            {valued}) continue ;;
        esac
        case "$cmd:$word" in
{_steps(nodes, "            ")}
        esac
    done
    case "$prev" in
        {" | ".join(sorted(_DIRECTORIES))}) COMPREPLY=($(compgen -d -- "$cur")); return ;;
        {" | ".join(sorted(_FILES))}) COMPREPLY=($(compgen -f -- "$cur")); return ;;
        {valued}) COMPREPLY=(); return ;;
    esac
    case "$cmd" in
{lists}
    esac
    COMPREPLY=($(compgen -W "$words" -- "$cur"))
}}
complete -F {name} {prog}
"""


def _zsh(prog: str, nodes: list[_Node]) -> str:
    valued = "|".join(_valued(nodes))
    aliases = f'${{(f)"$({_listing(prog)})"}}'
    lists = "\n".join(
        f'        "{" ".join(n.path)}") choices=({_words(n, aliases)}) ;;' for n in nodes
    )
    name = _function(prog)
    return f"""\
#compdef {prog}
# zsh completion of {prog}: {prog} completion zsh > "${{fpath[1]}}/_{prog}"
{name}() {{
    local cmd="{prog}" i word
    local -a choices home
    for ((i = 2; i < CURRENT; i++)); do
        word="${{words[i]}}"
        case "${{words[i-1]}}" in
            --home) home=(--home "$word"); continue ;;
            {valued}) continue ;;
        esac
        case "$cmd:$word" in
{_steps(nodes, "            ")}
        esac
    done
    case "${{words[CURRENT-1]}}" in
        {"|".join(sorted(_DIRECTORIES))}) _files -/; return ;;
        {"|".join(sorted(_FILES))}) _files; return ;;
        {valued}) return ;;
    esac
    case "$cmd" in
{lists}
    esac
    compadd -- $choices
}}
compdef {name} {prog}
"""


def _fish(prog: str, nodes: list[_Node]) -> str:
    lines = [
        f"# fish completion of {prog}: {prog} completion fish > "
        f"~/.config/fish/completions/{prog}.fish",
        f"complete -c {prog} -f",
    ]
    for node in nodes:
        # At this node: every word of its path seen, and none of its subcommands yet.
        seen = [f"__fish_seen_subcommand_from {word}" for word in node.path[1:]]
        if len(node.path) == 1:
            seen = ["__fish_use_subcommand"]
        elif node.commands:
            seen.append(f"not __fish_seen_subcommand_from {' '.join(node.commands)}")
        condition = "; and ".join(seen)
        where = f" -n '{condition}'" if condition else ""
        if node.commands or node.choices:
            words = " ".join([*node.commands, *node.choices])
            lines.append(f"complete -c {prog}{where} -a '{words}'")
        if node.aliases:  # the registered systems, asked when completing
            listing = f"{prog} system list 2>/dev/null | tail -n +2 | string replace -r '\\s.*' ''"
            lines.append(f'complete -c {prog}{where} -a "({listing})"')
        for option in [*node.flags, *node.valued]:
            if not option.startswith("--"):
                continue
            takes = ""
            if option in _DIRECTORIES:
                takes = " -r -a '(__fish_complete_directories)'"
            elif option in _FILES:
                takes = " -r -F"
            elif option in node.valued:
                takes = " -r"
            lines.append(f"complete -c {prog}{where} -l {option[2:]}{takes}")
    return "\n".join(lines) + "\n"
