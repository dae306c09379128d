"""examples/mcp_client.py: a user's session id goes to the shared MCP server in its header, and
the answer is made with that user's own JWT (the dev server's whoami API says whose)."""

from __future__ import annotations

import json
import os
import subprocess
import sys

import pytest
from test_example_mcp import MCP_MISSING, start_example, stop

from trevix.auth import CredentialStore
from trevix.devserver import DevServer
from trevix_paths import ROOT

CLIENT = ROOT / "examples" / "mcp_client.py"

pytestmark = pytest.mark.skipif(MCP_MISSING is not None, reason=MCP_MISSING or "")


def test_the_client_calls_a_system_as_the_user_of_its_home(tmp_path):
    home = tmp_path / "home"
    env = {**os.environ, "NO_PROXY": "127.0.0.1,localhost", "TREVIX_HOME": str(home)}
    with DevServer() as dev:
        # The systems as the dev server's banner registers them, the user as it logs in.
        trevix = [sys.executable, "-m", "trevix"]
        for argv in (
            [
                "system",
                "add",
                "mirel",
                "--url",
                dev.system_url("mirel"),
                "--api-url",
                dev.api_url("mirel"),
            ],
            ["auth", "login", "--dev-server", dev.url],
        ):
            done = subprocess.run([*trevix, *argv], capture_output=True, text=True, env=env)
            assert done.returncode == 0, done.stderr
        session_id = CredentialStore(home).load()["session_id"]
        server_env = {**env, "TREVIX_HOME": str(tmp_path / "server-home")}
        proc, url = start_example(
            ["--systems", str(home / "systems.toml")], tmp_path / "server.log", server_env
        )
        (tmp_path / "nobody").mkdir(mode=0o700)  # a home nobody logged in to
        try:
            client = [sys.executable, str(CLIENT), url, "mirel"]
            ok = subprocess.run([*client, "/whoami"], capture_output=True, text=True, env=env)
            refused = subprocess.run([*client, "/../x"], capture_output=True, text=True, env=env)
            logged_out = subprocess.run(
                [*client, "/whoami", "--home", str(tmp_path / "nobody")],
                capture_output=True,
                text=True,
                env=env,
            )
        finally:
            stop(proc)
    assert ok.returncode == 0, ok.stderr
    answer = json.loads(ok.stdout)
    assert answer["system"] == "mirel" and answer["claims"]["aud"] == "mirel"
    assert answer["claims"]["sub"] == "dev"  # the user the session was made for
    assert refused.returncode == 1 and "refused path" in refused.stderr
    assert logged_out.returncode == 1 and "trevix auth login" in logged_out.stderr
    for done in (ok, refused, logged_out):
        assert session_id not in done.stdout + done.stderr
