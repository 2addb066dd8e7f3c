"""The failures of the release tools: each says why in one line."""


class Refusal(Exception):
    """What a tool refuses to do, and why: printed as one line, the tool's name first."""
