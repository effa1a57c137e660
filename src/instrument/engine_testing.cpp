// Copyright korvane authors.
//
// Test-build functions that read back what the instrumentation recorded: the
// network bytes of each edge and the session measures of the profile.

#include "src/instrument/instrument.h"
#include "src/profiler/profiler.h"

namespace {

// Edges in insertion order: key => [ct, nw_in, nw_out].
ZEND_FUNCTION(korvane_test_profile_network) {
  ZEND_PARSE_PARAMETERS_NONE();
  array_init(return_value);
  if (!kvn_prof.tables_live) return;
  for (const kvn_edge *e = kvn_prof.edges.first; e != nullptr; e = e->next) {
    zval row;
    array_init(&row);
    add_assoc_long(&row, "ct", e->count);
    add_assoc_long(&row, "nw_in", e->nw_in);
    add_assoc_long(&row, "nw_out", e->nw_out);
    zend_hash_str_update(Z_ARRVAL_P(return_value), e->key, e->key_length, &row);
  }
}

void AddMeasure(zval *target, const char *name, const kvn_measure &m) {
  zval row;
  array_init(&row);
  add_assoc_long(&row, "wt", static_cast<zend_long>(m.wall));
  add_assoc_long(&row, "cpu", static_cast<zend_long>(m.cpu));
  add_assoc_long(&row, "mu", static_cast<zend_long>(m.memory));
  add_assoc_long(&row, "pmu", static_cast<zend_long>(m.peak));
  add_assoc_zval(target, name, &row);
}

// The session measures: serializer name (or null), encode and decode totals and
// whether session_write_close ran as a frame.
ZEND_FUNCTION(korvane_test_session_measures) {
  ZEND_PARSE_PARAMETERS_NONE();
  const kvn_session_measures *m = kvn_sessions_measures();
  array_init(return_value);
  if (m->serializer_name != nullptr) {
    add_assoc_string(return_value, "serializer", m->serializer_name);
  } else {
    add_assoc_null(return_value, "serializer");
  }
  AddMeasure(return_value, "encode", m->encode);
  AddMeasure(return_value, "decode", m->decode);
  add_assoc_bool(return_value, "written", m->written);
}

ZEND_BEGIN_ARG_INFO_EX(arginfo_none, 0, 0, 0)
ZEND_END_ARG_INFO()

const zend_function_entry kInstrumentTestFunctions[] = {
    ZEND_FE(korvane_test_profile_network, arginfo_none)
        ZEND_FE(korvane_test_session_measures, arginfo_none) ZEND_FE_END};

}  // namespace

void kvn_instrument_register_test_functions() {
  zend_register_functions(nullptr, kInstrumentTestFunctions, nullptr, MODULE_PERSISTENT);
}
