// Calibrated geometry view: lines in their vertex colours; spheres lit by a head light along the
// viewing camera's look vector and a light at the camera itself, so that a bead seen face on
// shows its full colour at its centre and darkens towards its rim.
in vec3 v_color;
in vec3 v_normal;
in vec3 v_world;

uniform bool u_shading;
uniform vec3 u_cameraPosition;
uniform vec3 u_lookVector;

out vec4 fragColor;

void main()
{
	vec3 c = v_color;
	if (u_shading)
	{
		vec3 n = normalize(v_normal);
		vec3 toEye = u_cameraPosition - v_world;
		toEye = length(toEye) > 0.0 ? normalize(toEye) : -u_lookVector;
		float diffuse = 0.5 * max(dot(n, -u_lookVector), 0.0) + 0.5 * max(dot(n, toEye), 0.0);
		c *= 0.25 + 0.75 * diffuse;
	}
	fragColor = vec4(c, 1.0);
}
