# Placeholder until the instance manager lands: answers every request with an error.
import json
import sys

sys.stdin.read()
sys.stdout.write(json.dumps({"error": "GX charger management is not available in this build"}) + "\n")
sys.exit(1)
