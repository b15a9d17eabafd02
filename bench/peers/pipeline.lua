-- wrk script: each connection sends 16 requests for the URL's path at a time, so that wrk's one
-- thread is no longer the bottleneck and the server's own cost shows in the rate.
local depth = 16

init = function(args)
  local requests = {}
  for i = 1, depth do
    requests[i] = wrk.format(nil, wrk.path)
  end
  batch = table.concat(requests)
end

request = function()
  return batch
end
