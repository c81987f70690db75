// A small reversible scrambler for text kept in a setting: a repeating
// 10-byte key XORed over the UTF-16LE bytes of a string, carried as Base64
// text. It keeps a value out of plain sight; it is no encryption.
//
// The key is the machine setting "ScramblerKey" (REG_SZ of exactly 10 ASCII
// characters) under HKEY_LOCAL_MACHINE\Software\QZ\SecurePrint; without it
// the built-in default is used. Scrambling and unscrambling must see the
// same key.
#pragma once
#include <cstdint>

// XORs count bytes in place; twice restores them. A count of 0 or below
// does nothing.
void ScrambleBytes(unsigned char *buffer, int32_t count);
// The scrambled text of a zero-terminated UTF-16 text, zero-terminated, in
// at most outputSize characters. An empty text leaves the output as it was;
// a result that does not fit leaves the output empty.
void ScrambleString(const wchar_t *text, wchar_t *output, int32_t outputSize);
// The output (outputSize UTF-16 characters) is cleared, then holds the text
// that was scrambled, followed by zeros; it stays all zero for a text that
// is not Base64 of a length that is a multiple of 4, or whose decoded bytes
// and terminator would not fit.
void UnscrambleString(const wchar_t *scrambled, wchar_t *output, int32_t outputSize);
