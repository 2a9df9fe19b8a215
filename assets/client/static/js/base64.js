// Placeholder: the inspector's Base64 decoding script is written with the web inspector.
