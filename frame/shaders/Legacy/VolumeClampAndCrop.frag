// Crop of a volume to what a circular cone-beam scan covered, one slice per draw: the slice at
// texture depth u_sliceOffset is read from "vol" and written to the bound layer of another texture
// (never the one read).
//
// Per voxel, with tc its centre in texture coordinates (0..1 over the volume):
//   a = tc - 0.5 + center        position relative to the rotation axis, texture units
//   p = a * extent               the same in mm (z along the axis)
// Cylinder: the voxel is kept when length(a.xy) <= radius (texture units, so 0.5 reaches the
//   slice border). With CROP_REAR only voxels behind the axis (a.y > 0) are tested; those in
//   front keep their value whatever their distance.
// Fan (with CROP_FAN): the source runs on the circle of radius srcPatDist (mm) about the axis,
//   tiltOffset mm below p.z = 0. Seen from the nearest and the farthest source position the voxel
//   lies at the elevation angles atan(p.z + tiltOffset, srcPatDist -+ r), r = length(p.xy); every
//   other source position sees it between the two. The voxel is kept when both lie within
//   [phiMin, phiMax] (radians) and it is inside the circle (r < srcPatDist).
// A suppressed voxel becomes 0; a kept voxel keeps its stored texel unchanged (read with
// texelFetch, so values are neither filtered nor clamped).
uniform sampler3D vol;
uniform float radius;
uniform vec3 extent;
uniform vec3 center;
uniform float srcPatDist;
uniform float tiltOffset;
uniform float phiMin;
uniform float phiMax;
uniform float u_sliceOffset;

in vec2 texCoord;
layout(location = 0) out vec4 result;

void main()
{
	ivec3 size = textureSize(vol, 0);
	ivec3 voxel = ivec3(ivec2(gl_FragCoord.xy), clamp(int(u_sliceOffset * float(size.z)), 0, size.z - 1));
	vec3 tc = (vec3(voxel) + 0.5) / vec3(size);
	vec3 a = tc - 0.5 + center;
	bool keep = length(a.xy) <= radius;
#ifdef CROP_REAR
	keep = keep || a.y <= 0.0;
#endif
#ifdef CROP_FAN
	vec3 p = a * extent;
	float r = length(p.xy);
	float h = p.z + tiltOffset;
	float nearAngle = atan(h, srcPatDist - r);
	float farAngle = atan(h, srcPatDist + r);
	keep = keep && r < srcPatDist && min(nearAngle, farAngle) >= phiMin && max(nearAngle, farAngle) <= phiMax;
#endif
	result = keep ? texelFetch(vol, voxel, 0) : vec4(0.0);
}
