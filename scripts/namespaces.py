#!/usr/bin/env python3
"""Lists every named namespace block in C++ files as the compiler reads them.

For each block that opens a namespace, prints one line
    <file> TAB <line> TAB <full name> TAB <content>
where <full name> is the namespace the block's declarations land in (outer blocks joined, anonymous
ones left out) and <content> is "none" (only nested namespace blocks or nothing), "forward" (only
class or struct forward declarations, besides nested blocks) or "code".

The files are read as tokens, not lines: comments, string and character literals (raw strings too)
and preprocessor lines are skipped, so a block is seen however it is written - its brace on the
next line, a comment before the name, several names joined with ::, nested in another block,
inline, or with attributes.
Usage: namespaces.py <file>...
With RYN_NAMESPACES_CACHE naming a folder, each file's blocks are kept there under a digest of the
file's text and of this script, so a run over a tree that differs from the last in a few files reads
only those (the dependency check's own test runs the check on one copy many times).
"""
import hashlib
import os
import re
import sys

# One token and the blanks before it: most of a file is code, and a step of this loop per token
# rather than per blank as well keeps the check fast enough to run many times in its own test.
TOKEN = re.compile(r'''
    (?P<gap>(?:[ \t\r\f\v\n]|\\\n)*)
    (?:
        (?P<comment>//(?:[^\n\\]|\\.|\\\n)*|/\*.*?\*/)
      | (?P<raw>(?:u8|[uUL])?R"(?P<delim>[^ ()\\\t\n]{0,16})\(.*?\)(?P=delim)")
      | (?P<string>(?:u8|[uUL])?"(?:[^"\\\n]|\\.|\\\n)*")
      | (?P<char>(?:u8|[uUL])?'(?:[^'\\\n]|\\.)+')
      | (?P<number>\.?[0-9](?:'?[0-9A-Za-z_.]|[eEpP][+-])*)
      | (?P<word>[A-Za-z_][A-Za-z_0-9]*)
      | (?P<punct>::|\[\[|\]\]|.)
    )?
''', re.S | re.X)
DIRECTIVE = re.compile(r'(?:[^\n\\/]|\\.|\\\n|/\*.*?\*/|//(?:[^\n\\]|\\.|\\\n)*|/)*', re.S)


def tokens(text):
    """(kind, text, offset) for every token that is not blank, a comment or a preprocessor line."""
    pos, end, line_start = 0, len(text), True
    out = []
    append = out.append
    match = TOKEN.match
    while pos < end:
        m = match(text, pos)
        kind = m.lastgroup
        if kind == 'gap':
            break  # only blanks were left
        gap = m.group('gap')
        # A line break (not one continued by a backslash) starts a line, where # opens a directive.
        if '\n' in gap and '\n' in gap.replace('\\\n', ''):
            line_start = True
        start = m.start(kind)
        value = m.group(kind)
        pos = m.end()
        if kind == 'comment':
            continue
        if kind == 'punct' and value == '#' and line_start:
            pos = DIRECTIVE.match(text, start + 1).end()
            continue
        append((kind, value, start))
        line_start = False
    return out


def skip_attributes(toks, i):
    while i < len(toks) and toks[i][1] == '[[':
        depth = 0
        while i < len(toks):
            depth += toks[i][1] == '[['
            depth -= toks[i][1] == ']]'
            i += 1
            if depth == 0:
                break
    return i


def main():
    cache = os.environ.get('RYN_NAMESPACES_CACHE')
    if cache:
        os.makedirs(cache, exist_ok=True)
        with open(__file__, 'rb') as f:
            script = hashlib.sha256(f.read()).digest()
    for path in sys.argv[1:]:
        with open(path, 'rb') as f:
            data = f.read()
        if not cache:
            rows = blocks(data)
        else:
            kept = os.path.join(cache, hashlib.sha256(script + data).hexdigest())
            try:
                with open(kept, encoding='utf-8') as f:
                    rows = f.read().splitlines()
            except FileNotFoundError:
                rows = blocks(data)
                with open(f'{kept}.{os.getpid()}', 'w', encoding='utf-8') as f:
                    f.write(''.join(row + '\n' for row in rows))
                os.replace(f'{kept}.{os.getpid()}', kept)
        for row in rows:
            print(f"{path}\t{row}")


def blocks(data):
    """<line> TAB <full name> TAB <content> of each named namespace block in one file's bytes."""
    # Line ends as a file opened as text reads them.
    text = data.decode('utf-8', errors='replace').replace('\r\n', '\n').replace('\r', '\n')
    return report(text, tokens(text))


def report(text, toks):
    stack = []
    blocks_out = []
    i = 0
    while i < len(toks):
        kind, value, offset = toks[i]
        if kind == 'word' and value == 'namespace' and not (i > 0 and toks[i - 1][1] == 'using'):
            j = skip_attributes(toks, i + 1)
            names = []
            while j < len(toks) and toks[j][0] == 'word':
                if toks[j][1] != 'inline':
                    names.append(toks[j][1])
                j += 1
                if j < len(toks) and toks[j][1] == '::':
                    j += 1
                else:
                    break
            j = skip_attributes(toks, j)
            if j < len(toks) and toks[j][1] == '{':
                outer = [n for b in stack if b['names'] is not None for n in b['names']]
                block = {'names': names, 'full': '::'.join(outer + names), 'content': 'none', 'offset': offset}
                stack.append(block)
                if names:
                    blocks_out.append(block)
                i = j + 1
                continue
            i = j
            continue
        if value == '}':
            if stack:
                stack.pop()
            i += 1
            continue
        # The innermost named namespace this token is directly in (not inside a function or class).
        if stack and stack[-1]['names'] is not None:
            block = stack[-1]
            if not block['names']:
                # Anonymous: its declarations count for the named block around it.
                named = [b for b in stack if b['names']]
                block = named[-1] if named and all(b['names'] is not None for b in stack[stack.index(named[-1]):]) else None
            if block is not None:
                if (kind == 'word' and value in ('class', 'struct') and i + 2 < len(toks)
                        and toks[i + 1][0] == 'word' and toks[i + 2][1] == ';'):
                    if block['content'] == 'none':
                        block['content'] = 'forward'
                    i += 3
                    continue
                block['content'] = 'code'
        if value == '{':
            stack.append({'names': None})
        i += 1
    return [f"{text.count(chr(10), 0, block['offset']) + 1}\t{block['full']}\t{block['content']}" for block in blocks_out]


if __name__ == '__main__':
    main()
