"""What the release tools share: the signature judge, keys, releases, packages, the project."""
