"""``python3 -m pelkqelta view`` (also installed as ``qelta-view``): a live view of the hubs in
a web page.

One :class:`~pelkqelta.Session` per hub feeds an envelope store per stream; a server on the
loopback address (by default) sends the page, per hub and at most 30 times a second, one binary
frame with the min/max envelope of every stream over the page's window, and JSON texts with the
connection state, the rates and the loss statistics. With ``--control`` the page can change the
hub's settings in the JSON form of ``qelta config get/set``. Given recordings instead of hubs
(``view RECORDING.h5``), the same page scrolls through them (recorded.py reads them).
"""
