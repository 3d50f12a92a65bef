"""The huge answer the bench's fake backends stream: SIZE bytes of lines of
DELTA bytes ("a"s, a line feed last), cut into deltas of DELTA bytes."""


def answer_pieces(size, delta):
    piece = "a" * (delta - 1) + "\n"
    sent = 0
    while sent < size:
        text = piece[: min(delta, size - sent)]
        yield text
        sent += len(text)


def whole_answer(size, delta):
    return (("a" * (delta - 1) + "\n") * (size // delta + 1))[:size]
