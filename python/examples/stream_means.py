"""Open a hub, read its configuration, stream two seconds into numpy, print each stream's mean."""
import sys

import pelkqelta

with pelkqelta.Hub(sys.argv[1] if len(sys.argv) > 1 else "127.0.0.1") as hub:
    print(hub.config())
    with hub.stream([(0, 0), (4, 1)]) as s:
        data = s.read(seconds=2.0)  # {StreamId: float32 array (samples, words)}
for stream, samples in data.items():
    print(f"stream {stream}: {len(samples)} samples, mean {samples.mean(axis=0)}")
