"""A short tour of zorbel on a local namespace."""
import zorbel

print(f"zorbel {zorbel.__version__}")
print("exports:", ", ".join(zorbel.__all__))
