// Placeholder: the inspector's front-end script is written with the web inspector.
