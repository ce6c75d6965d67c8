#!/usr/bin/python3
"""A stand-in for macOS's `security` tool, covering what the keychain store runs:

  security find-generic-password -s SERVICE -a ACCOUNT -w
      prints the item's password and a newline; exit 44 when there is no such item
  security add-generic-password [-U] -s SERVICE -a ACCOUNT -w PASSWORD
      adds the item; an existing one is updated with -U, else exit 45 (duplicate item)
  security -i
      interactive mode: one command a line on standard input, words split at white space, double quotes
      group words (no escapes); the exit status is the last command's

It is started through a link named `security` in a directory of its own, and keeps everything there:
  keychain.json   the items, [{"service", "account", "password"}]
  calls.jsonl     one line a run: {"arguments": [...], "stdin": "...", "commands": [[...], ...]}
Files that change its behaviour:
  shadow          find-generic-password prints this file's content instead (another item shadows ours)
  add-fails       add-generic-password stores nothing and exits with the status written in this file
  add-ignored     add-generic-password stores nothing and exits 0
  hang            the run never ends (a keychain that does not answer): it writes its process id to
                  hung.pid and sleeps; the file's content names the command it hangs on
                  (find-generic-password or add-generic-password), any run when it is empty
"""
import json
import os
import sys
import time

HOME = os.path.dirname(os.path.abspath(sys.argv[0]))
KEYCHAIN = os.path.join(HOME, "keychain.json")

ITEM_NOT_FOUND = 44
DUPLICATE_ITEM = 45
USAGE = 2


def marker(name):
    path = os.path.join(HOME, name)
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8") as f:
        return f.read()


def load_items():
    if not os.path.exists(KEYCHAIN):
        return []
    with open(KEYCHAIN, encoding="utf-8") as f:
        return json.load(f)


def save_items(items):
    with open(KEYCHAIN + ".tmp", "w", encoding="utf-8") as f:
        json.dump(items, f)
    os.replace(KEYCHAIN + ".tmp", KEYCHAIN)


def parse_options(words, with_value, flags):
    """Options of one command; None when a word is unknown or a value is missing."""
    options = {}
    i = 0
    while i < len(words):
        word = words[i]
        if word in flags:
            options[word] = True
            i += 1
        elif word in with_value and i + 1 < len(words):
            options[word] = words[i + 1]
            i += 2
        else:
            return None
    return options


def find_generic_password(words, out):
    options = parse_options(words, {"-s", "-a"}, {"-w"})
    if options is None or "-s" not in options or "-a" not in options or "-w" not in options:
        return USAGE
    for item in load_items():
        if item["service"] == options["-s"] and item["account"] == options["-a"]:
            shadow = marker("shadow")
            out.write((shadow if shadow is not None else item["password"]) + "\n")
            return 0
    return ITEM_NOT_FOUND


def add_generic_password(words, out):
    options = parse_options(words, {"-s", "-a", "-w"}, {"-U"})
    if options is None or "-s" not in options or "-a" not in options or "-w" not in options:
        return USAGE
    failing = marker("add-fails")
    if failing is not None:
        return int(failing)
    if marker("add-ignored") is not None:
        return 0
    items = load_items()
    for item in items:
        if item["service"] == options["-s"] and item["account"] == options["-a"]:
            if "-U" not in options:
                return DUPLICATE_ITEM
            item["password"] = options["-w"]
            save_items(items)
            return 0
    items.append({"service": options["-s"], "account": options["-a"], "password": options["-w"]})
    save_items(items)
    return 0


COMMANDS = {"find-generic-password": find_generic_password, "add-generic-password": add_generic_password}


def hang_if_asked(command):
    which = marker("hang")
    if which is None or which.strip() not in ("", command):
        return
    with open(os.path.join(HOME, "hung.pid"), "a", encoding="utf-8") as f:
        f.write("%d\n" % os.getpid())
    while True:
        time.sleep(60)


def run(words, out):
    if not words or words[0] not in COMMANDS:
        return USAGE
    hang_if_asked(words[0])
    return COMMANDS[words[0]](words[1:], out)


def split_line(line):
    """The interactive mode's words; None for a backslash or an unbalanced quote."""
    words, word, quoted, in_word = [], "", False, False
    for c in line:
        if c == "\\":
            return None
        if c == '"':
            quoted = not quoted
            in_word = True
        elif c in " \t" and not quoted:
            if in_word:
                words.append(word)
            word, in_word = "", False
        else:
            word += c
            in_word = True
    if quoted:
        return None
    if in_word:
        words.append(word)
    return words


def main():
    arguments = sys.argv[1:]
    stdin = sys.stdin.read()
    record = {"arguments": arguments, "stdin": stdin, "commands": []}
    status = 0
    if arguments == ["-i"]:
        for line in stdin.splitlines():
            words = split_line(line)
            record["commands"].append(words)
            if words is None:
                status = USAGE
            elif words:
                status = run(words, sys.stdout)
    else:
        status = run(arguments, sys.stdout)
    with open(os.path.join(HOME, "calls.jsonl"), "a", encoding="utf-8") as f:
        f.write(json.dumps(record) + "\n")
    return status


if __name__ == "__main__":
    sys.exit(main())
