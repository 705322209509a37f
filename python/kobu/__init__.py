"""Python access to KOBU record files and served channels (standard library only)."""

__all__ = ["record", "serve"]
