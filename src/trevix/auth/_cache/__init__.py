"""The rooms of the session cache, each owning one whole job.

    lifetime    the one "keep until" rule: a JWT's `exp`, the module's MAX_JWT_TTL cap, and
                the manager's own "valid" rule
    flight      the single-flight table: one exchange per key, joined or led
    memory      the in-process table of tokens (the backend used without Redis)
    system      what names the system a token is for
    secret      the fleet's shared secret and where it is read from
    seal        key derivation, keyed digests, the AEAD format of a stored token
    rotation    several secrets at once (the first seals, all open) and the stable digest key;
                the report of a stored token that does not open
    settings    the shared backend's settings, each default named once
    client      the Redis client: bounded commands, every connection checked
    health      those checks: eviction policy, persistence, a Redis not seen before, the canary
    schema      the names of the keys in Redis, the guarded write, generation raises
    redis_lock  the exchange lock held in Redis, its renewal and its release channel
    lease       the first level: copies answered from memory under a lease in Redis, the
                announcements of logouts and their acknowledgements
    lease_table the table of leases in Redis and the scripts that renew a lease and announce
                a logout
    outage      what a replica does while Redis cannot be used: local copies, logouts to
                deliver later, by a thread of its own
    refused     sessions the token endpoint refused, remembered for a short time
    refresh_ahead  background refreshes of tokens still valid, and their bounded workers
    shared_refresh refresh ahead in Redis, by one replica for the fleet
    shared_exchange a miss in Redis: the one exchange across replicas, under the lock or
                waited for, and the exchange made here while Redis cannot be used
    shared_logout forget() and clear() on every replica, and the delivery of those recorded
                during an outage
    metrics     OpenTelemetry counters and histograms; the Prometheus text of a reader
    cluster     the same backend on a Redis Cluster: the fleet's keys in one slot, every
                primary checked, the epoch remembered under the lease

`trevix.auth.session_cache.SessionTokenCache` is the front that callers use;
`trevix.auth.shared_cache.RedisTokens` composes the Redis rooms into the shared backend.
Nothing here imports either of them.
"""
