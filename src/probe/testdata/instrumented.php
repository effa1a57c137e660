<?php
// A page that the end-to-end test profiles with SQL, network and session measures:
// one prepared SQLite statement, one HTTP fetch from the test's server (its port in
// ?port=), and a session written at request end.
function query_db() {
    $db = new PDO('sqlite::memory:');
    $s = $db->prepare('select ? + 1');
    $s->execute([1]);
    return $s->fetchColumn();
}
function fetch($port) { return strlen(file_get_contents("http://127.0.0.1:$port/data")); }
session_start();
$_SESSION['pad'] = range(1, 20000);
echo "db=", query_db(), " bytes=", fetch((int) $_GET['port']), "\n";
