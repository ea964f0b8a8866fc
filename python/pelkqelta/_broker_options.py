"""The command-line options that reach an MQTT broker, shared by ``record --broker`` and the
view: the broker, the hubs' pattern, TLS and a user name with a password file, as qelta-bridge
takes them."""

from __future__ import annotations

import argparse
import os

from .mqtt import Connection, broker_address


def add_options(group: argparse._ActionsContainer, client_id: bool = True) -> None:
    group.add_argument("--broker", metavar="HOST[:PORT]",
                       help="the MQTT broker qelta-bridge publishes to (port 1883, 8883 with "
                       "--cafile)")
    group.add_argument("--host-pattern", metavar="PATTERN",
                       help="the hubs: an address as the bridge was given it, or a pattern "
                       "with * and ? (default *: every hub)")
    group.add_argument("--username", help="user name at the broker")
    group.add_argument("--password-file", metavar="FILE",
                       help="file whose first line is the password at the broker")
    group.add_argument("--cafile", metavar="FILE",
                       help="connect with TLS, checking the broker's certificate against this "
                       "CA file")
    group.add_argument("--cert", metavar="FILE", help="client certificate for TLS (with --key)")
    group.add_argument("--key", metavar="FILE", help="client key for TLS (with --cert)")
    if client_id:
        group.add_argument("--client-id", metavar="ID",
                           help="MQTT client id; given, the broker keeps the session, and what "
                           "comes while the recorder is briefly away, for the next connection")


# The options that only make sense with --broker, as argparse names them.
WITH_BROKER = ("host_pattern", "username", "password_file", "cafile", "cert", "key", "client_id")


def without_broker(options) -> str | None:
    """The first broker option given without --broker, as typed, or None."""
    for name in WITH_BROKER:
        if getattr(options, name, None) is not None:
            return "--" + name.replace("_", "-")
    return None


def connection_of(options) -> Connection:
    """The broker connection of the command line's --broker and its TLS and user options.
    Raises ValueError naming the option that is wrong."""
    try:
        host, port = broker_address(options.broker, tls=options.cafile is not None)
    except ValueError as error:
        raise ValueError(f"--broker {options.broker}: {error}") from None
    if (options.cert is None) != (options.key is None):
        raise ValueError("--cert and --key go together")
    if options.cert is not None and options.cafile is None:
        raise ValueError("--cert needs --cafile")
    if options.password_file is not None and options.username is None:
        raise ValueError("--password-file needs --username")
    for name in ("cafile", "cert", "key", "password_file"):
        path = getattr(options, name)
        if path is not None and not os.path.isfile(path):
            raise ValueError(f"--{name.replace('_', '-')} {path}: no such file")
    password = None
    if options.password_file is not None:
        try:
            with open(options.password_file, encoding="utf-8") as file:
                password = file.readline().rstrip("\r\n")
        except OSError as error:
            raise ValueError(f"--password-file {options.password_file}: "
                             f"{error.strerror or error}") from None
    client_id = getattr(options, "client_id", None)
    if client_id is not None and (not client_id or set(client_id) & set("/+#")):
        raise ValueError("--client-id must be non-empty and hold no '/', '+' or '#'")
    return Connection(host, port, options.username, password, options.cafile, options.cert,
                      options.key, client_id)
