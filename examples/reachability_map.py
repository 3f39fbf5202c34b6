"""A reachability map: which share of 10 orientations the tool of arm7 reaches at
each point of a 20 cm grid around its base, saved and drawn as slices."""

import pathlib
import sys

import yarvel

out_dir = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(".")
out_dir.mkdir(parents=True, exist_ok=True)

robot = yarvel.load_robot("arm7")
reach_map = yarvel.reachability_map(robot, "tool", resolution=0.2, orientations=10, max_attempts=5)
print(reach_map)
reached = reach_map.index > 0
print(
    f"{int(reached.sum())} of {reach_map.index.size} voxels reach at least one orientation;",
    f"best share {reach_map.index.max():.1f}",
)
print("index 0.5 m in front of the base at 0.5 m height:", reach_map.query([[0.5, 0.0, 0.5]])[0])

reach_map.save(out_dir / "reach_arm7.npz")
reach_map.plot(out_dir / "reach_arm7.png")
same = yarvel.ReachabilityMap.load(out_dir / "reach_arm7.npz")
print("saved and read back the same:", bool((same.index == reach_map.index).all()))
print("picture written to", (out_dir / "reach_arm7.png").name)
