"""The host's documents: source editors (`editor`) and the GUI manager that
keeps the open documents and knows the active one (`guimgr`)."""
