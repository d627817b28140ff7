// One channel of a volume grouped along z for the forward projection: texel (x, y) of layer j + 1
// of the target array holds the voxels (x, y, j) to (x, y, j + 3), zero outside the volume.
//
// With DEFORM_IN the volume is seen through its deformation (the include instance "deformIn"):
// each voxel takes the volume's value, filtered through the sampler the caller binds (zero
// beyond the faces), at the point the deformation moves the voxel's centre to.
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

uniform sampler3D _volume;
uniform int _channel;
layout(rgba32f, binding = 0) writeonly uniform image2DArray _columns;
#ifdef DEFORM_IN
uniform vec3 _vbox;
uniform vec3 _spacing;
#endif

void main()
{
	ivec3 q = ivec3(gl_GlobalInvocationID);
	if (any(greaterThanEqual(q, imageSize(_columns))))
		return;
	int depth = textureSize(_volume, 0).z;
	vec4 v;
	for (int i = 0; i < 4; ++i)
	{
		int z = q.z - 1 + i;
		float inside = z >= 0 && z < depth ? 1.0 : 0.0;
#ifdef DEFORM_IN
		vec3 p = (vec3(q.xy, z) + 0.5) * _spacing - 0.5 * _vbox;
		v[i] = inside * texture(_volume, (deformInTransform(p) + 0.5 * _vbox) / _vbox)[_channel];
#else
		v[i] = inside * texelFetch(_volume, ivec3(q.xy, clamp(z, 0, depth - 1)), 0)[_channel];
#endif
	}
	imageStore(_columns, q, v);
}
