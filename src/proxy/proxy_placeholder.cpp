// Replaced when the program's modules land.
