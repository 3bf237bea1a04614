"""Host database services."""
