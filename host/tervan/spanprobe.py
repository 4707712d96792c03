"""Statement span queries of the host: the source text of a span."""


def TextFromTokens(logical):
    """The source text of a statement span, rebuilt from its tokens and their
    (row, UTF-8 column) positions: each token at its place, rows joined by
    line breaks, the gaps between tokens as blanks. Tokens that run over
    several rows (triple-quoted strings) continue at the start of the next
    rows; the line break that ends a comment token is dropped."""
    toks = logical.fToks
    positions = logical.fPositions
    # Every token starts on one of the span's own rows, at a column within
    # its text: a position past them (a span made with damaged positions)
    # would have the text grow by as many empty rows or blanks.
    row_count = max(logical.fLineCount or 0, 1)
    text = logical.fLineText
    col_limit = len(text.encode("utf-8", "surrogatepass")) if isinstance(text, str) else None
    rows = []
    for tok, pos in zip(toks, positions):
        if tok is None:
            continue
        row, col = pos[0], pos[1]
        if row < 0 or col < 0 or row >= row_count or (col_limit is not None and col > col_limit):
            raise ValueError("bad token position %r" % (pos,))
        if tok.startswith("#"):
            tok = tok.rstrip("\r\n")
        parts = tok.encode("utf-8").split(b"\n")
        for k, part in enumerate(parts):
            while len(rows) <= row + k:
                rows.append(bytearray())
            line = rows[row + k]
            if k == 0 and len(line) < col:
                line.extend(b" " * (col - len(line)))
            line.extend(part)
    return b"\n".join(bytes(r) for r in rows).decode("utf-8", "replace")
