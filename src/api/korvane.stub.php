<?php

/**
 * @generate-class-entries
 */

/**
 * Drives the korvane probe from PHP code: build a probe from a signed profiling
 * query, enable and disable it around the code to profile, close or discard it,
 * derive a sub-profile query for another process, name the transaction, tag the
 * trace, get the browser-probe snippet, and trace sections of command-line
 * scripts.
 *
 * Instance methods other than the constructor and getHeapUsage() return null
 * (and log "This Probe object has not been fully constructed") when the object
 * holds no query, for example an object from getMainInstance() in a request that
 * carries no profiling query.
 */
final class KorvaneProbe
{
    /**
     * @param string $query the signed profiling query (the X-Korvane-Query value)
     * @param string $probeId defaults to korvane.server_id
     * @param string $probeToken defaults to korvane.server_token
     * @param string $outputUrl the agent address; defaults to korvane.agent_socket
     */
    public function __construct(string $query, string $probeId = UNKNOWN, string $probeToken = UNKNOWN, string $outputUrl = UNKNOWN) {}

    /** Whether the query's signature was verified with the agents' keys. */
    public function isVerified(): ?bool {}

    /** The last response line from the agent ("" when none), also the error of a refused enable(). */
    public function getResponseLine(): ?string {}

    /** Project configuration (YAML) sent to the agent instead of the project file; no argument drops it. */
    public function setConfiguration(?string $str = null): void {}

    /** Starts profiling with this probe; false when refused (see getResponseLine()). */
    public function enable(): ?bool {}

    /** Whether the profiler runs. */
    public static function isEnabled(): bool {}

    /** Stops profiling and sends the profile, keeping the connection for a further enable(). */
    public function disable(): ?bool {}

    /** Stops profiling, sends the profile and closes the connection to the agent. */
    public function close(): ?bool {}

    /** Stops profiling without sending anything. */
    public function discard(): ?bool {}

    /** The profiler's own memory in KiB, 0 when not profiling. */
    public function getHeapUsage(): int {}

    /** A query that profiles another process as part of this profile, or null. */
    public function createSubProfileQuery(): ?string {}

    /** An object sharing the request's main probe (the one started from the request's query). */
    public static function getMainInstance(): KorvaneProbe {}

    public static function addMarker(string $name): void {}

    /** Names the request's transaction (the controller name of profiles and traces). */
    public static function setTransactionName(string $str): void {}

    /** Tags the request's trace; a later value of the same key replaces the earlier one. */
    public static function setTag(string $key, string|bool|int|float $value): void {}

    /** The browser-probe snippet filled with korvane.apm_browser_key, inside script tags unless $add_tag is false. */
    public static function getBrowserProbe(bool $add_tag = true): string {}

    /** Starts tracing a section of a command-line script (when the sampling draw selects it). */
    public static function startTracing(): void {}

    /** Sends the trace of the section started by startTracing(). */
    public static function stopTracing(): void {}
}
