// In-place tokenizer shared by the manifest parser and the strings file reader.
#ifndef QUP_COMMON_TOKENIZE_H_
#define QUP_COMMON_TOKENIZE_H_

// Cuts the next token out of the string at *cursor, writing a NUL over the one
// delimiter that ends it. Delimiters before the token are skipped. Returns the
// token, or null when none is left. *cursor becomes null when the token ran to
// the end of the string, and points at the terminating NUL when only
// delimiters were left. Keeps no hidden state.
char* mstrtok(const char* delims, char** cursor);

#endif  // QUP_COMMON_TOKENIZE_H_
