// Box HTTP API client and LAN discovery live in this folder.
