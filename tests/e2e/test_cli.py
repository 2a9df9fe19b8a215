"""The command line, the options file and the process's exit statuses."""
import os

import pytest

import wire

USAGE_TAIL = (
    "Options:\n"
    "  -authtoken string\n"
    "    \t{site} 取得的authtoken\n"
    "  -clienttoken string\n"
    "    \t客户端token,一个客户端可包含多条隧道\n"
    "  -log string\n"
    "    \tWrite log messages to this file. 'stdout' and 'none' have special meanings\n"
    "  -log-level string\n"
    "    \tThe level of messages to log. One of: DEBUG, INFO, WARNING, ERROR\n"
    "\n"
    "基本用法:\n"
    "\tkelvo 直接运行进入试用模式\n"
    "\tkelvo -authtoken=xxxxxxxxxx  一个authtoken对应一个隧道\n"
    "\tkelvo -clienttoken=xxxxxxxxxx  一个clienttoken可对应多个隧道\n"
    "\n"
    "\n"
    "高级用法\n"
    "Commands:\n"
    "\tkelvo help                   打印帮助\n"
    "\tkelvo version                查看kelvo版本\n"
    "\n"
    "Examples:\n"
    "\tkelvo -log=stdout -authtoken=5d0b7e2f4c6a8b19\n"
    "\tkelvo version\n"
    "\n"
)


def usage(program, site):
    return (f"Usage: {program} [OPTIONS]\n全面云端管理,请登录 {site}查看详情\n"
            + USAGE_TAIL.format(site=site))


def site_of(stderr: str) -> str:
    line = stderr.splitlines()[1]
    return line[len("全面云端管理,请登录 "):-len("查看详情")]


def test_version(client):
    r = client.run("version")
    assert (r.returncode, r.stdout, r.stderr) == (0, b"2.3.2\n", b"")


@pytest.mark.parametrize("args,status,complaint", [
    (["help"], 0, ""),
    (["-h"], 2, ""),
    (["-help"], 2, ""),
    (["-bogus"], 2, "flag provided but not defined: -bogus\n"),
    (["-log"], 2, "flag needs an argument: -log\n"),
])
def test_usage_on_stderr(client, args, status, complaint):
    r = client.run(*args)
    err = r.stderr.decode()
    assert r.returncode == status
    assert r.stdout == b""
    assert err.startswith(complaint)
    body = err[len(complaint):]
    assert body == usage(str(client.path), site_of(body))


def test_usage_names_the_program_as_invoked(client):
    r = client.run("help", argv0="./kelvo")
    assert r.stderr.decode().startswith("Usage: ./kelvo [OPTIONS]\n")


def test_two_positionals(client):
    r = client.run("a", "b")
    assert r.returncode == 1
    assert r.stdout.decode() == "参数错误, got 2: [a b]\n"


def test_proxy_error_in_file_stops_even_version(client):
    client.write_config("[default]\nhttp_proxy = localhost:3128\n")
    r = client.run("version")
    assert r.returncode == 1
    assert r.stdout.decode() == "代理服务器只能是http://或者https://开头. 您设置的是 localhost://\n"


def test_proxy_from_environment(client):
    client.write_config("[default]\nauthtoken = abc\n")
    r = client.run("version", env={"http_proxy": "socks5://p:1080"})
    assert r.returncode == 1
    assert "您设置的是 socks5://" in r.stdout.decode()


@pytest.mark.parametrize("through_path,expected", [
    # Started by a bare name found through PATH: the config.ini of the working directory counts.
    (True, (1, "代理服务器只能是http://或者https://开头. 您设置的是 ftp://\n".encode())),
    # Started by an absolute path: the one beside the program (none here) wins over it.
    (False, (0, b"2.3.2\n")),
])
def test_config_ini_of_the_working_directory(client, tmp_path, through_path, expected):
    work = tmp_path / "work"
    work.mkdir()
    (work / "config.ini").write_text("[default]\nhttp_proxy = ftp://x\n")
    if through_path:
        env = {"PATH": f"{client.dir}:{os.environ.get('PATH', '')}"}
        r = client.run("version", env=env, cwd=work, argv0="kelvo")
    else:
        r = client.run("version", cwd=work)
    assert (r.returncode, r.stdout) == expected


def started_and_stopped(client, *args, until) -> None:
    """Runs the client (which would go on logging in and running) until `until()` holds."""
    running = client.start(*args)
    wire.wait_for(until, "the client's start-up")
    running.stop()


def test_log_file_rotates_on_each_start(client, tmp_path):
    log = tmp_path / "kelvo.log"
    numbered = [log, tmp_path / "kelvo.log.001", tmp_path / "kelvo.log.002"]
    for n in range(3):
        # Each start renames the file before it writes a fresh one.
        started_and_stopped(client, f"-log={log}",
                            until=lambda: all(f.exists() for f in numbered[:n + 1]))
    assert not (tmp_path / "kelvo.log.003").exists()


def test_unwritable_log_file_is_reported_and_start_up_goes_on(client, tmp_path):
    running = client.start(f"-log={tmp_path}/missing/dir/kelvo.log")
    wire.wait_for(lambda: "missing/dir/kelvo.log" in running.stderr, "the complaint")
    # Start-up goes on: the client is still running (logging in) afterwards.
    assert running.proc.poll() is None
    running.stop()
