<?php
// sql.php: requests of 200 SQLite statements each, for the cost of the SQL
// wrappers. argv[1] = requests, argv[2] = "execute" (a prepared statement without
// parameters run 200 times: the wrapped method) or "rowcount" (the statement's
// rowCount() 200 times: an internal method that is not wrapped, so the engine
// hook's own cost). A request opens an in-memory database with a 200-row table
// and prepares its statement; with KVN_BENCH_FLAGS set (test-hooks module) the
// 200 statements run inside a profile with those flags. Prints
// {"requests": N, "statements": N*200, "seconds": time of the statement loops}
// on stderr.
$requests = (int) ($argv[1] ?? 200);
$kind = $argv[2] ?? 'execute';
$flags = getenv('KVN_BENCH_FLAGS');
$total = 0;
for ($r = 0; $r < $requests; $r++) {
    $db = new PDO('sqlite::memory:');
    $db->exec('create table t (a integer primary key, b text)');
    $db->exec('with recursive n(v) as (select 1 union all select v + 1 from n where v < 200) insert into t select v, hex(v) from n');
    $s = $db->prepare('select b from t where a = 7');
    $s->execute();
    if ($flags !== false) korvane_test_profile_start((int) $flags);
    $t0 = hrtime(true);
    if ($kind === 'execute') {
        for ($i = 1; $i <= 200; $i++) { $s->execute(); }
    } else {
        for ($i = 1; $i <= 200; $i++) { $s->rowCount(); }
    }
    $total += hrtime(true) - $t0;
    if ($flags !== false) korvane_test_profile_close();
}
echo "done\n";
fwrite(STDERR, json_encode(['requests' => $requests, 'statements' => $requests * 200, 'seconds' => $total / 1e9]) . "\n");
