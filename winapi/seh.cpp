#include "winapi/seh.h"

namespace {
thread_local _se_translator_function tTranslator = nullptr;
}

_se_translator_function _set_se_translator(_se_translator_function translator) {
  _se_translator_function previous = tTranslator;
  tTranslator = translator;
  return previous;
}
