<?php
// One request of app.php per PHP request, for SAPIs that serve requests
// (php-cgi -T N, php-fpm): its timing line is dropped.
$argv = [__FILE__, '1'];
if (!defined('STDERR')) define('STDERR', fopen('php://memory', 'w'));
require __DIR__ . '/app.php';
