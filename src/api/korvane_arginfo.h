/* Written in the form gen_stub.php gives, from korvane.stub.php: keep the two in step. */

ZEND_BEGIN_ARG_INFO_EX(arginfo_class_KorvaneProbe___construct, 0, 0, 1)
ZEND_ARG_TYPE_INFO(0, query, IS_STRING, 0)
ZEND_ARG_TYPE_INFO(0, probeId, IS_STRING, 0)
ZEND_ARG_TYPE_INFO(0, probeToken, IS_STRING, 0)
ZEND_ARG_TYPE_INFO(0, outputUrl, IS_STRING, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_class_KorvaneProbe_isVerified, 0, 0, _IS_BOOL, 1)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_class_KorvaneProbe_getResponseLine, 0, 0, IS_STRING,
                                        1)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_class_KorvaneProbe_setConfiguration, 0, 0, IS_VOID,
                                        0)
ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, str, IS_STRING, 1, "null")
ZEND_END_ARG_INFO()

#define arginfo_class_KorvaneProbe_enable arginfo_class_KorvaneProbe_isVerified

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_class_KorvaneProbe_isEnabled, 0, 0, _IS_BOOL, 0)
ZEND_END_ARG_INFO()

#define arginfo_class_KorvaneProbe_disable arginfo_class_KorvaneProbe_isVerified

#define arginfo_class_KorvaneProbe_close arginfo_class_KorvaneProbe_isVerified

#define arginfo_class_KorvaneProbe_discard arginfo_class_KorvaneProbe_isVerified

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_class_KorvaneProbe_getHeapUsage, 0, 0, IS_LONG, 0)
ZEND_END_ARG_INFO()

#define arginfo_class_KorvaneProbe_createSubProfileQuery arginfo_class_KorvaneProbe_getResponseLine

ZEND_BEGIN_ARG_WITH_RETURN_OBJ_INFO_EX(arginfo_class_KorvaneProbe_getMainInstance, 0, 0,
                                       KorvaneProbe, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_class_KorvaneProbe_addMarker, 0, 1, IS_VOID, 0)
ZEND_ARG_TYPE_INFO(0, name, IS_STRING, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_class_KorvaneProbe_setTransactionName, 0, 1,
                                        IS_VOID, 0)
ZEND_ARG_TYPE_INFO(0, str, IS_STRING, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_class_KorvaneProbe_setTag, 0, 2, IS_VOID, 0)
ZEND_ARG_TYPE_INFO(0, key, IS_STRING, 0)
ZEND_ARG_TYPE_MASK(0, value, MAY_BE_STRING | MAY_BE_BOOL | MAY_BE_LONG | MAY_BE_DOUBLE, NULL)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_class_KorvaneProbe_getBrowserProbe, 0, 0, IS_STRING,
                                        0)
ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, add_tag, _IS_BOOL, 0, "true")
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_class_KorvaneProbe_startTracing, 0, 0, IS_VOID, 0)
ZEND_END_ARG_INFO()

#define arginfo_class_KorvaneProbe_stopTracing arginfo_class_KorvaneProbe_startTracing

ZEND_METHOD(KorvaneProbe, __construct);
/* The arginfo declares no parameters and a nullable bool return. That fits the method returning
   nothing when the probe is not built. The enable, disable, close and discard entries reuse this
   arginfo through the defines above. */
ZEND_METHOD(KorvaneProbe, isVerified);
/* Declares no parameters and a nullable string return, which createSubProfileQuery shares through
   its define. Null comes back when the probe lacks a query or the sub-query cannot be created. */
ZEND_METHOD(KorvaneProbe, getResponseLine);
/* The single string parameter is optional and nullable, with a default of null, and the method
   returns void. */
ZEND_METHOD(KorvaneProbe, setConfiguration);
/* Shares the isVerified arginfo, so it takes no arguments and yields a nullable bool. */
ZEND_METHOD(KorvaneProbe, enable);
/* Has its own arginfo with a non-nullable bool return. It is registered as static in the method
   table below. */
ZEND_METHOD(KorvaneProbe, isEnabled);
/* Declared with the isVerified arginfo, which it reuses through a define. */
ZEND_METHOD(KorvaneProbe, disable);
/* Also reuses the isVerified arginfo: no arguments and a nullable bool. */
ZEND_METHOD(KorvaneProbe, close);
/* Like disable and close, it is bound to the isVerified arginfo. */
ZEND_METHOD(KorvaneProbe, discard);
/* Returns a non-nullable int and takes no arguments. */
ZEND_METHOD(KorvaneProbe, getHeapUsage);
/* Uses the getResponseLine arginfo, so it returns a nullable string. */
ZEND_METHOD(KorvaneProbe, createSubProfileQuery);
/* The arginfo returns a non-nullable KorvaneProbe object, and the entry below registers the method
   as static. */
ZEND_METHOD(KorvaneProbe, getMainInstance);
/* Requires exactly one string argument and returns void. It is static in the table. */
ZEND_METHOD(KorvaneProbe, addMarker);
/* Requires one string argument and returns void. It is static. */
ZEND_METHOD(KorvaneProbe, setTransactionName);
/* Requires two arguments: a string key and a value whose type mask allows string, bool, int or
   float. */
ZEND_METHOD(KorvaneProbe, setTag);
/* Its only parameter is an optional bool defaulting to true, and it returns a non-nullable string. */
ZEND_METHOD(KorvaneProbe, getBrowserProbe);
/* Takes nothing and returns void. stopTracing reuses this arginfo through a define. */
ZEND_METHOD(KorvaneProbe, startTracing);
/* Is the last declaration, matching the final entry before the terminator in the table below. */
ZEND_METHOD(KorvaneProbe, stopTracing);

/* Lists one entry per declared method, in the same order, each with its arginfo and access flags.
   isEnabled, getMainInstance, addMarker, setTransactionName, setTag, getBrowserProbe, startTracing
   and stopTracing carry ZEND_ACC_STATIC. ZEND_FE_END ends the table. */
static const zend_function_entry class_KorvaneProbe_methods[] = {
    ZEND_ME(KorvaneProbe, __construct, arginfo_class_KorvaneProbe___construct,
            ZEND_ACC_PUBLIC) ZEND_ME(KorvaneProbe, isVerified,
                                     arginfo_class_KorvaneProbe_isVerified, ZEND_ACC_PUBLIC)
        ZEND_ME(KorvaneProbe, getResponseLine, arginfo_class_KorvaneProbe_getResponseLine,
                ZEND_ACC_PUBLIC) ZEND_ME(KorvaneProbe, setConfiguration,
                                         arginfo_class_KorvaneProbe_setConfiguration,
                                         ZEND_ACC_PUBLIC) ZEND_ME(KorvaneProbe, enable,
                                                                  arginfo_class_KorvaneProbe_enable,
                                                                  ZEND_ACC_PUBLIC)
            ZEND_ME(KorvaneProbe, isEnabled, arginfo_class_KorvaneProbe_isEnabled,
                    ZEND_ACC_PUBLIC | ZEND_ACC_STATIC) ZEND_ME(KorvaneProbe, disable,
                                                               arginfo_class_KorvaneProbe_disable,
                                                               ZEND_ACC_PUBLIC)
                ZEND_ME(KorvaneProbe, close, arginfo_class_KorvaneProbe_close, ZEND_ACC_PUBLIC)
                    ZEND_ME(KorvaneProbe, discard, arginfo_class_KorvaneProbe_discard,
                            ZEND_ACC_PUBLIC) ZEND_ME(KorvaneProbe, getHeapUsage,
                                                     arginfo_class_KorvaneProbe_getHeapUsage,
                                                     ZEND_ACC_PUBLIC)
                        ZEND_ME(KorvaneProbe, createSubProfileQuery,
                                arginfo_class_KorvaneProbe_createSubProfileQuery,
                                ZEND_ACC_PUBLIC) ZEND_ME(KorvaneProbe, getMainInstance,
                                                         arginfo_class_KorvaneProbe_getMainInstance,
                                                         ZEND_ACC_PUBLIC | ZEND_ACC_STATIC)
                            ZEND_ME(KorvaneProbe, addMarker, arginfo_class_KorvaneProbe_addMarker,
                                    ZEND_ACC_PUBLIC | ZEND_ACC_STATIC)
                                ZEND_ME(KorvaneProbe, setTransactionName,
                                        arginfo_class_KorvaneProbe_setTransactionName,
                                        ZEND_ACC_PUBLIC | ZEND_ACC_STATIC)
                                    ZEND_ME(KorvaneProbe, setTag, arginfo_class_KorvaneProbe_setTag,
                                            ZEND_ACC_PUBLIC | ZEND_ACC_STATIC)
                                        ZEND_ME(KorvaneProbe, getBrowserProbe,
                                                arginfo_class_KorvaneProbe_getBrowserProbe,
                                                ZEND_ACC_PUBLIC | ZEND_ACC_STATIC)
                                            ZEND_ME(KorvaneProbe, startTracing,
                                                    arginfo_class_KorvaneProbe_startTracing,
                                                    ZEND_ACC_PUBLIC | ZEND_ACC_STATIC)
                                                ZEND_ME(KorvaneProbe, stopTracing,
                                                        arginfo_class_KorvaneProbe_stopTracing,
                                                        ZEND_ACC_PUBLIC | ZEND_ACC_STATIC)
                                                    ZEND_FE_END};

/* Builds the class entry on the stack and registers it as an internal class. The engine returns
   its own entry, and the caller stores that entry and attaches the object handlers to it. */
static zend_class_entry *register_class_KorvaneProbe(void) {
  zend_class_entry ce, *class_entry;

  /* Binds the class name to the method table above, so every listed method becomes callable on
     KorvaneProbe. */
  INIT_CLASS_ENTRY(ce, "KorvaneProbe", class_KorvaneProbe_methods);
  /* Passing NULL as the parent means the class extends nothing. */
  class_entry = zend_register_internal_class_ex(&ce, NULL);
  /* The final flag stops user code from extending the class. FromObject can then take any object
     of this class to be laid out as a kvn_probe_object. */
  class_entry->ce_flags |= ZEND_ACC_FINAL;

  return class_entry;
}
