"""Main-loop glue of the host (module `widgetglue`)."""
