--TEST--
a replaced internal function reaches its original through the overwrite registry
--INI--
korvane.log_level=1
--FILE--
<?php
var_dump(korvane_test_overwrite('str_repeat'));
var_dump(str_repeat('ab', 3), call_user_func('str_repeat', 'x', 2));
var_dump(korvane_test_overwrite_calls());
// Argument errors are still the original function's.
try { str_repeat('x', -1); } catch (ValueError $e) { echo $e->getMessage(), "\n"; }
var_dump(korvane_test_overwrite_calls());
var_dump(korvane_test_overwrite('no_such_function_here'));
?>
--EXPECTF--
bool(true)
string(6) "ababab"
string(2) "xx"
int(2)
str_repeat(): Argument #2 ($times) must be greater than or equal to 0
int(3)
%s (%d): [Error] Can't find current zend function handler 'no_such_function_here' to overwrite, this should not happen
bool(false)
