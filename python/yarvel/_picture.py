"""A picture of a robot at one configuration: three orthographic views and a 3-D view.

Link origins are joined parent to child, actuated joint axes are drawn as short
arrows, and the end link's frame as red/green/blue axes. Needs matplotlib.
Collision geometry (yarvel show --collision) is drawn as wires: boxes, cylinders
and spheres by their edges and circles, meshes by their feature edges (where
faces meet at more than FEATURE_ANGLE_DEGREES, read with trimesh).
"""

import os

import numpy as np

MISSING_MATPLOTLIB = "the picture needs matplotlib: pip install 'yarvel[plot]'"

# (title, index of the horizontal axis, index of the vertical axis, their labels)
ORTHOGRAPHIC_VIEWS = [
    ("front (x-z)", 0, 2, "x [m]", "z [m]"),
    ("side (y-z)", 1, 2, "y [m]", "z [m]"),
    ("top (x-y)", 0, 1, "x [m]", "y [m]"),
]
FRAME_COLOURS = ("tab:red", "tab:green", "tab:blue")
FIGURE_SIZE_INCHES = (12, 9)
DPI = 100
SHAPE_COLOUR = "tab:blue"
COLLIDING_COLOUR = "tab:red"
OBSTACLE_COLOUR = "tab:brown"
FEATURE_ANGLE_DEGREES = 20.0
# Edges drawn of a mesh without sharp edges.
MAX_SMOOTH_MESH_EDGES = 2000
CIRCLE_SIDES = 24


def load_pyplot():
    """matplotlib.pyplot on the file-only Agg backend, or None when not installed."""
    try:
        import matplotlib
    except ImportError:
        return None
    matplotlib.use("Agg")
    import matplotlib.pyplot as pyplot

    return pyplot


def robot_geometry(robot, link_poses, end_link):
    """Segments, joint axes and the end frame in base coordinates.

    `link_poses` maps link name -> Transform. Returns (segments, axes, end_frame):
    segments as (start, end) point pairs, axes as (origin, direction) pairs, and
    the end frame as (origin, 3x3 rotation) or None.
    """
    segments, axes = [], []
    for joint in robot.get_joints():
        parent, child = joint.get_parent_link(), joint.get_child_link()
        if parent not in link_poses or child not in link_poses:
            continue
        child_pose = link_poses[child]
        segments.append((link_poses[parent].translation(), child_pose.translation()))
        if joint.is_actuated():
            # The joint frame is the child link's frame; the axis is stored in it.
            direction = child_pose.rotation() @ joint.get_axis()
            norm = np.linalg.norm(direction)
            if norm > 0:
                axes.append((child_pose.translation(), direction / norm))
    end_frame = None
    if end_link in link_poses:
        end_frame = (link_poses[end_link].translation(), link_poses[end_link].rotation())
    return segments, axes, end_frame


def _circle(radius, z, plane=(0, 1)):
    """A closed polygon of CIRCLE_SIDES edges in the plane of the two axes given, at `z` on the
    third, as (n, 2, 3) segments."""
    angles = np.linspace(0.0, 2.0 * np.pi, CIRCLE_SIDES + 1)
    points = np.zeros((CIRCLE_SIDES + 1, 3))
    points[:, plane[0]] = radius * np.cos(angles)
    points[:, plane[1]] = radius * np.sin(angles)
    points[:, 3 - plane[0] - plane[1]] = z
    return np.stack([points[:-1], points[1:]], axis=1)


def _box_edges(size):
    half = 0.5 * np.asarray(size)
    corners = np.array([[x, y, z] for x in (-1, 1) for y in (-1, 1) for z in (-1, 1)]) * half
    pairs = [(a, b) for a in range(8) for b in range(a + 1, 8) if bin(a ^ b).count("1") == 1]
    return np.array([[corners[a], corners[b]] for a, b in pairs])


def _cylinder_edges(radius, length):
    ends = [_circle(radius, z) for z in (-0.5 * length, 0.5 * length)]
    sides = [
        [
            [radius * np.cos(a), radius * np.sin(a), -0.5 * length],
            [radius * np.cos(a), radius * np.sin(a), 0.5 * length],
        ]
        for a in np.linspace(0.0, 2.0 * np.pi, 4, endpoint=False)
    ]
    return np.concatenate([*ends, np.array(sides)])


def _mesh_edges(path, scale):
    import trimesh

    if not os.path.isfile(path):
        raise FileNotFoundError(f"no such file: {path}")
    mesh = trimesh.load(path, force="mesh")
    if len(mesh.vertices) == 0 or len(mesh.faces) == 0:
        raise ValueError(f"{path} has no triangles")
    sharp = mesh.face_adjacency_angles > np.radians(FEATURE_ANGLE_DEGREES)
    edges = mesh.face_adjacency_edges[sharp]
    if len(edges) == 0:
        # A smooth mesh (a scanned or subdivided part, common in OBJ files) has no
        # sharp edge at all: draw a thinned set of all its edges instead.
        edges = mesh.edges_unique[:: max(1, len(mesh.edges_unique) // MAX_SMOOTH_MESH_EDGES)]
    return mesh.vertices[edges] * np.asarray(scale)


def shape_edges(geometry, mesh_path=None):
    """Wire segments (n, 2, 3) of a geometry in its own frame; `mesh_path` is the
    mesh's file, resolved."""
    import yarvel

    kind = geometry.type
    if kind == yarvel.GeometryType.Box:
        return _box_edges(geometry.box_size)
    if kind == yarvel.GeometryType.Cylinder:
        return _cylinder_edges(geometry.cylinder_radius, geometry.cylinder_length)
    if kind == yarvel.GeometryType.Sphere:
        r = geometry.sphere_radius
        return np.concatenate(
            [_circle(r, 0.0, (0, 1)), _circle(r, 0.0, (0, 2)), _circle(r, 0.0, (1, 2))]
        )
    return _mesh_edges(mesh_path, geometry.mesh_scale)


def placed(edges, pose):
    """Segments moved by a Transform."""
    return edges @ pose.rotation().T + pose.translation()


def _extent(link_poses):
    points = np.array([pose.translation() for pose in link_poses.values()])
    span = float(np.max(np.ptp(points, axis=0))) if len(points) > 1 else 0.0
    return points, max(span, 0.1)


def _draw(ax, project, segments, axes, end_frame, arrow_length, points, wires):
    from matplotlib.collections import LineCollection

    for edges, colour in wires:
        flat = np.array([project(point) for point in edges.reshape(-1, 3)]).reshape(-1, 2, 2)
        ax.add_collection(LineCollection(flat, colors=colour, linewidths=0.6, zorder=0))
    for start, end in segments:
        (x0, y0), (x1, y1) = project(start), project(end)
        ax.plot([x0, x1], [y0, y1], "-", color="0.25", linewidth=2.5, zorder=1)
    projected = np.array([project(point) for point in points])
    ax.scatter(projected[:, 0], projected[:, 1], s=14, color="black", zorder=2)
    for origin, direction in axes:
        (x0, y0), (x1, y1) = project(origin), project(origin + arrow_length * direction)
        ax.annotate(
            "",
            (x1, y1),
            (x0, y0),
            arrowprops={"arrowstyle": "->", "color": "tab:orange", "linewidth": 1.5},
        )
    if end_frame is not None:
        origin, rotation = end_frame
        for column, colour in enumerate(FRAME_COLOURS):
            (x0, y0), (x1, y1) = (
                project(origin),
                project(origin + arrow_length * rotation[:, column]),
            )
            ax.plot([x0, x1], [y0, y1], color=colour, linewidth=2, zorder=3)


def picture_title(robot_name, end_link, q, collision=False):
    """The figure's two title lines; without an end link (`end_link` empty) the picture
    is of the whole robot with every joint at zero, and no end frame is drawn."""
    legend = "grey: links   orange: joint axes"
    if collision:
        legend += "   blue: collision geometry   red: in collision   brown: obstacles"
    if not end_link:
        return f"{robot_name}: every joint at zero\n{legend}"
    values = ", ".join(f"{value:.3g}" for value in q)
    return (
        f"{robot_name}   q = [{values}]   end: {end_link}\n"
        f"{legend}   red/green/blue: end frame x/y/z"
    )


def draw_robot(pyplot, stream, image_format, robot, link_poses, end_link, q, wires=()):
    """Writes the picture to the binary `stream` in `image_format` (e.g. "png"),
    FIGURE_SIZE_INCHES at DPI. `wires`: (segments (n, 2, 3) in base coordinates,
    colour) drawn under the stick figure."""
    from mpl_toolkits.mplot3d.art3d import Line3DCollection

    segments, axes, end_frame = robot_geometry(robot, link_poses, end_link)
    points, span = _extent(link_poses)
    arrow_length = 0.12 * span
    centre = 0.5 * (points.min(axis=0) + points.max(axis=0))
    half = 0.5 * span + arrow_length

    figure = pyplot.figure(figsize=FIGURE_SIZE_INCHES, dpi=DPI)
    for slot, (title, horizontal, vertical, xlabel, ylabel) in enumerate(ORTHOGRAPHIC_VIEWS):
        ax = figure.add_subplot(2, 2, slot + 1)
        _draw(
            ax,
            lambda p, h=horizontal, v=vertical: (p[h], p[v]),
            segments,
            axes,
            end_frame,
            arrow_length,
            points,
            wires,
        )
        ax.set_title(title)
        ax.set_xlabel(xlabel)
        ax.set_ylabel(ylabel)
        ax.set_xlim(centre[horizontal] - half, centre[horizontal] + half)
        ax.set_ylim(centre[vertical] - half, centre[vertical] + half)
        ax.set_aspect("equal")
        ax.grid(True, alpha=0.3)

    ax3d = figure.add_subplot(2, 2, 4, projection="3d")
    for edges, colour in wires:
        if len(edges):  # matplotlib's 3-D collection fails on an empty one
            ax3d.add_collection3d(Line3DCollection(edges, colors=colour, linewidths=0.5))
    for start, end in segments:
        ax3d.plot(*np.transpose([start, end]), "-", color="0.25", linewidth=2.5)
    ax3d.scatter(*points.T, s=10, color="black")
    for origin, direction in axes:
        ax3d.quiver(*origin, *(arrow_length * direction), color="tab:orange")
    if end_frame is not None:
        origin, rotation = end_frame
        for column, colour in enumerate(FRAME_COLOURS):
            ax3d.quiver(*origin, *(arrow_length * rotation[:, column]), color=colour)
    for setter, index in ((ax3d.set_xlim, 0), (ax3d.set_ylim, 1), (ax3d.set_zlim, 2)):
        setter(centre[index] - half, centre[index] + half)
    ax3d.set_box_aspect((1, 1, 1))
    ax3d.set_xlabel("x [m]")
    ax3d.set_ylabel("y [m]")
    ax3d.set_zlabel("z [m]")
    ax3d.set_title("3-D")

    figure.suptitle(picture_title(robot.get_name(), end_link, q, bool(wires)), fontsize=12)
    figure.tight_layout(rect=(0, 0, 1, 0.95))
    figure.savefig(stream, dpi=DPI, format=image_format)
    pyplot.close(figure)
