// Pieces of the information reports shared between their files and tests.
#pragma once


// The PRD element of the connection report for the current sales class and
// country flag ("PRD(...);"), cut to `size` - 1 characters. Returns its length.
int dr_product_code_element(char* element, int size);

// Field 2 of the service information line: the phone number `number` as the
// current sales class shows it, or "NONE". `field` holds `size` bytes.
void dr_format_phone_number(const char* number, char* field, int size);
