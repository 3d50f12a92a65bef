// Writes the lines.
void write_line(int value) { (void)value; }
