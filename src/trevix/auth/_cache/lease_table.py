"""The table of leases in Redis and the two scripts a replica runs on it: renewing its lease
(which tells the number of the last logout announced and the epoch), and announcing a logout
(which numbers it, publishes it and tells every other holder with the time its lease has left).
See `lease` for how the first level uses them.

When Redis lost the table (a restart, a restore from a snapshot, a failover: the Redis
process seen at connection differs from the one that started the table), the table is
started anew and every logout waits a whole `ttl` until the leases it could not see are over.
"""

from __future__ import annotations

__all__ = ["ANNOUNCE", "RENEW"]

# Both scripts start the same way: the time by Redis's clock, and the table of leases made
# anew when the Redis process that serves it is not the one that started it (or its keys are
# not of the kinds written here). KEYS: leases, since, seq, run; ARGV[2]: this replica's
# lease in ms. `longest`: the longest lease a replica took since the table was started;
# `young`: milliseconds left until every lease the table may not know of has run out.
_PRELUDE = """
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local ttl = tonumber(ARGV[2])
local run = redis.call('GET', KEYS[4])
if type(run) ~= 'string' then run = '' end
local kind = redis.call('TYPE', KEYS[1]).ok
local since = {false, false, false}
if redis.call('TYPE', KEYS[2]).ok == 'hash' then
  since = redis.call('HMGET', KEYS[2], 'run', 'born', 'longest')
end
if (kind ~= 'zset' and kind ~= 'none') or since[1] ~= run or not tonumber(since[2]) then
  redis.call('DEL', KEYS[1], KEYS[2])
  redis.call('HSET', KEYS[2], 'run', run, 'born', now, 'longest', ttl)
  since = {run, now, ttl}
end
local longest = math.max(tonumber(since[3]) or ttl, ttl)
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', now)
local young = math.min(tonumber(since[2]) + longest - now, longest)
local seq = redis.pcall('GET', KEYS[3])
if type(seq) ~= 'string' or not string.match(seq, '^[0-9]+$') or #seq > 15 then
  redis.call('DEL', KEYS[3])
  seq = '0'
end
"""

# ARGV: this replica, the lease in ms. The last logout's number and the epoch.
RENEW = (
    _PRELUDE
    + """
redis.call('ZADD', KEYS[1], now + ttl, ARGV[1])
if longest > (tonumber(since[3]) or 0) then redis.call('HSET', KEYS[2], 'longest', longest) end
local epoch = redis.pcall('GET', KEYS[5])
if type(epoch) ~= 'string' then epoch = '0' end
return {seq, epoch}
"""
)
# ARGV: this replica, the lease in ms, the channel, what ("f" a session, "c" everything),
# the session's digest. The logout's number, `young`, then each other holder with the ms
# its lease has left.
ANNOUNCE = (
    _PRELUDE
    + """
seq = tonumber(seq) + 1
redis.call('SET', KEYS[3], string.format('%d', seq))
redis.call('PUBLISH', ARGV[3], string.format('%d', seq) .. ' ' .. ARGV[4] .. ' ' .. ARGV[1] .. ' ' .. ARGV[5])
local out = {seq, young}
local held = redis.call('ZRANGE', KEYS[1], 0, -1, 'WITHSCORES')
for i = 1, #held, 2 do
  if held[i] ~= ARGV[1] then
    out[#out + 1] = held[i]
    out[#out + 1] = math.floor(tonumber(held[i + 1]) - now)
  end
end
return out
"""
)
