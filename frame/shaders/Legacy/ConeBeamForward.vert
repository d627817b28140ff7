// Full-screen square; texCoord runs over the output image in [0, 1].
layout(location = 0) in vec2 position;
out vec2 texCoord;

void main()
{
	texCoord = 0.5 * position + 0.5;
	gl_Position = vec4(position, 0.0, 1.0);
}
