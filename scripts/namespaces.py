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
"""
import re
import sys

TOKEN = re.compile(r'''
    (?P<newline>\n)
  | (?P<space>[ \t\r\f\v]+|\\\n)
  | (?P<comment>//(?:[^\n\\]|\\.|\\\n)*|/\*.*?\*/)
  | (?P<raw>(?:u8|[uUL])?R"(?P<delim>[^ ()\\\t\n]{0,16})\(.*?\)(?P=delim)")
  | (?P<string>(?:u8|[uUL])?"(?:[^"\\\n]|\\.|\\\n)*")
  | (?P<char>(?:u8|[uUL])?'(?:[^'\\\n]|\\.)+')
  | (?P<number>\.?[0-9](?:'?[0-9A-Za-z_.]|[eEpP][+-])*)
  | (?P<word>[A-Za-z_][A-Za-z_0-9]*)
  | (?P<punct>::|\[\[|\]\]|.)
''', re.S | re.X)
DIRECTIVE = re.compile(r'(?:[^\n\\/]|\\.|\\\n|/\*.*?\*/|//(?:[^\n\\]|\\.|\\\n)*|/)*', re.S)


def tokens(text):
    """(kind, text, line) for every token that is not blank, a comment or a preprocessor line."""
    pos, line, line_start = 0, 1, True
    out = []
    while pos < len(text):
        m = TOKEN.match(text, pos)
        kind, value = m.lastgroup, m.group(0)
        if kind == 'punct' and value == '#' and line_start:
            m = DIRECTIVE.match(text, pos + 1)
            value = text[pos:m.end()]
            kind = 'directive'
        if kind not in ('newline', 'space', 'comment', 'directive'):
            out.append((kind, value, line))
        line += value.count('\n')
        if kind == 'newline':
            line_start = True
        elif kind not in ('space', 'comment'):
            line_start = False
        pos = m.end()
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
    for path in sys.argv[1:]:
        with open(path, encoding='utf-8', errors='replace') as f:
            toks = tokens(f.read())
        report(path, toks)


def report(path, toks):
    stack = []
    blocks_out = []
    i = 0
    while i < len(toks):
        kind, value, line = toks[i]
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
                block = {'names': names, 'full': '::'.join(outer + names), 'content': 'none', 'line': line}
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
    for block in blocks_out:
        print(f"{path}\t{block['line']}\t{block['full']}\t{block['content']}")


if __name__ == '__main__':
    main()
