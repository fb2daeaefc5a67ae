group_scratch() {
  reset_clocks
  for frac in 0.05 0.33 0.6 0.9; do
    $HELPER set-system "$(awk -v n="$($HELPER now)" -v f=$frac 'BEGIN { printf "%.6f", int(n) + 1 + f }')"
    t0=$($HELPER monotonic)
    run traced 12:30
    t1=$($HELPER monotonic)
    landed=$(tail -n 1 /tmp/sets | awk '{ print $1 }')
    note "frac $frac: vok 12:30 took $(awk -v a=$t0 -v b=$t1 'BEGIN{print b-a}') s, landed $landed (want .10 + carried), rtc-system at edge $(edge_rtc_minus_system), err '$err'"
    run -tt
    note "  -tt: $(echo "$out" | tail -1)"
  done
  echo 1 > /dev/null
  pass scratch
}
