// Calibrated geometry view: unit-sphere vertices placed at u_translation + u_scaling * position
// (bead spheres), or world positions as they are (u_translation 0, u_scaling 1: camera lines).
layout(location = 0) in vec3 position;
layout(location = 1) in vec3 color;

uniform mat4 u_projectionMatrix;
uniform mat4 u_viewMatrix;
uniform vec3 u_translation;
uniform vec3 u_scaling;

out vec3 v_color;
out vec3 v_normal;
out vec3 v_world;

void main()
{
	vec3 world = u_translation + u_scaling * position;
	v_color = color;
	// On the unit sphere the position is the outward normal.
	v_normal = position;
	v_world = world;
	gl_Position = u_projectionMatrix * u_viewMatrix * vec4(world, 1.0);
}
