--TEST--
query-string encoding of arrays and escaping through the engine's request memory
--FILE--
<?php
var_dump(korvane_test_url_encode(['a b' => 'c&d', 'k' => 'v=1+2', 'n' => 5, 'list' => ['x', 'y']]));
var_dump(korvane_test_url_encode([]));
var_dump(korvane_test_replace_bad_chars("a=b&c"), korvane_test_replace_bad_chars("plain text"),
         korvane_test_replace_bad_chars("line\r\n50%+@"));
?>
--EXPECT--
string(53) "a+b=c%26d&k=v%3D1%2B2&n=5&list%5B0%5D=x&list%5B1%5D=y"
string(0) ""
string(9) "a%3Db%26c"
string(10) "plain text"
string(21) "line%0D%0A50%25%2B%40"
