// The built-in stylesheet of the landing page. Two blocks for the same selectors:
// the first gives the still look, the second, later and so winning where both set
// a property, adds the endless animations.
#include "server/landing_page.hpp"

namespace vemora::server {

// Rule order matters: the media queries come last because they have the same specificity as the
// rules they override. Properties set in the first block alone still apply; links need its
// inline-block display, as transforms do not affect plain inline boxes. Sizes in em multiply
// through nesting: 18px on body gives 28.8px in li (1.6em) and 43.2px in its link (1.5em). On
// narrow screens the h1 clamp runs from 27px to 63px, so a 400px viewport gives 8vw = 32px. The
// text lands unescaped inside a style element, so it must not contain that element's closing tag.
const std::string_view kDefaultCSS = R"css(*,
*::before,
*::after {
	box-sizing: border-box;
}

html {
	scroll-behavior: smooth;
}

body {
	margin: 0;
	padding: 0;
	min-height: 100vh;
	display: flex;
	flex-direction: column;
	align-items: center;
	justify-content: center;
	text-align: center;
	font-family: Arial, sans-serif;
	font-size: 18px;
	line-height: 1.8;
	color: #ffffff;
	background: linear-gradient(rgba(0, 0, 0, 0.45), rgba(0, 0, 0, 0.45)), linear-gradient(45deg, #6e7dff, #00b5e2);
}

h1 {
	font-size: 4.5em;
	font-weight: bold;
	color: #ffffff;
	margin-bottom: 20px;
	text-shadow: 2px 4px 10px rgba(0, 0, 0, 0.3);
	animation: fadeInDown 1s ease-out;
}

h2 {
	font-size: 2em;
	font-weight: normal;
	color: #ffffff;
	margin: 10px 0;
}

ul {
	list-style-type: none;
	width: 100%;
	padding: 0;
	margin: 50px 0;
	display: flex;
	flex-direction: column;
	align-items: center;
}

li {
	width: 80%;
	max-width: 600px;
	margin: 15px 0;
	padding: 25px;
	font-size: 1.6em;
	background: rgba(255, 255, 255, 0.06);
	border-radius: 20px;
	backdrop-filter: blur(10px);
	-webkit-backdrop-filter: blur(10px);
	cursor: pointer;
	transition: transform 0.4s ease, box-shadow 0.4s ease;
}

li:hover {
	transform: translateY(-5px) scale(1.05);
	box-shadow: 0 10px 25px rgba(0, 0, 0, 0.25);
}

a {
	display: inline-block;
	color: #ffffff;
	font-size: 1.5em;
	font-weight: bold;
	text-decoration: none;
	padding: 12px 25px;
	border-radius: 12px;
	background: rgba(255, 255, 255, 0.1);
	transition: background 0.4s ease, transform 0.4s ease;
}

a:hover {
	background: rgba(255, 255, 255, 0.12);
	transform: scale(1.1);
	animation-play-state: paused;
}

a:active {
	background: rgba(255, 255, 255, 0.12);
	transform: scale(1.02);
}

p {
	font-size: 1.5em;
	color: #e0e0e0;
	max-width: 800px;
	margin-top: 20px;
}

.version {
	font-size: 1.3em;
	color: #f0f0f0;
	margin-top: 50px;
	letter-spacing: 0.05em;
	opacity: 0.9;
}

button {
	padding: 12px 30px;
	font-size: 1.2em;
	color: #ffffff;
	background: rgba(255, 255, 255, 0.2);
	border: none;
	border-radius: 12px;
	cursor: pointer;
	transition: background 0.4s ease, transform 0.4s ease;
}

button:hover {
	background: rgba(255, 255, 255, 0.3);
	transform: scale(1.05);
}

a:focus-visible {
	outline: 3px solid rgba(255, 255, 255, 0.6);
	outline-offset: 4px;
}

::selection {
	color: #6e7dff;
	background: #ffffff;
}

@keyframes fadeInDown {
	from {
		opacity: 0;
		transform: translateY(-40px);
	}
	to {
		opacity: 1;
		transform: translateY(0);
	}
}

body {
	margin: 0;
	padding: 0;
	min-height: 100vh;
	display: flex;
	flex-direction: column;
	align-items: center;
	justify-content: center;
	text-align: center;
	font-family: Arial, sans-serif;
	font-size: 18px;
	line-height: 1.8;
	color: #ffffff;
	background: linear-gradient(rgba(0, 0, 0, 0.45), rgba(0, 0, 0, 0.45)), linear-gradient(45deg, #6e7dff, #00b5e2);
	animation: gradientShift 8s ease-in-out infinite alternate;
}

h1 {
	font-size: 4.5em;
	font-weight: bold;
	color: #ffffff;
	line-height: 1.3;
	margin: 0.4em 0 0;
	text-shadow: 2px 4px 10px rgba(0, 0, 0, 0.3);
	animation: bounce 3s ease-in-out infinite;
}

h2 {
	font-size: 2em;
	color: #ffffff;
	margin: 10px 0;
}

ul {
	list-style-type: none;
	width: 100%;
	padding: 0;
	margin: 30px 0;
	display: flex;
	flex-direction: column;
	align-items: center;
}

li {
	width: 80%;
	max-width: 600px;
	margin: 12px 0;
	padding: 20px;
	font-size: 1.6em;
	line-height: 1.4;
	background: rgba(255, 255, 255, 0.06);
	border-radius: 20px;
	backdrop-filter: blur(10px);
	cursor: pointer;
	transition: transform 0.4s ease, box-shadow 0.4s ease;
	animation: float 5s ease-in-out infinite alternate;
}

li:hover {
	transform: translateY(-5px) scale(1.05);
	box-shadow: 0 10px 25px rgba(0, 0, 0, 0.25);
	animation-play-state: paused;
}

li:active {
	transform: translateY(-2px) scale(1.02);
	box-shadow: 0 5px 15px rgba(0, 0, 0, 0.2);
}

a {
	color: #ffffff;
	font-size: 1.5em;
	font-weight: bold;
	text-decoration: none;
	padding: 12px 25px;
	border-radius: 12px;
	background: rgba(255, 255, 255, 0.1);
	transition: background 0.4s ease, transform 0.4s ease;
	animation: pulse 3s ease-in-out infinite;
}

a:hover {
	background: rgba(255, 255, 255, 0.12);
	transform: scale(1.1);
	animation-play-state: paused;
}

a:active {
	background: rgba(255, 255, 255, 0.12);
	transform: scale(1.02);
}

p {
	font-size: 1.5em;
	color: #e0e0e0;
	max-width: 800px;
	margin-top: 20px;
}

.version {
	font-size: 1.3em;
	color: #f0f0f0;
	margin-top: 30px;
	letter-spacing: 0.05em;
	opacity: 0.9;
}

.note {
	font-size: 1em;
	line-height: 1.5;
	color: #f0f0f0;
	max-width: 600px;
	margin: 0;
	padding: 0 20px;
	opacity: 0.9;
}

button {
	padding: 12px 30px;
	font-size: 1.2em;
	color: #ffffff;
	background: rgba(255, 255, 255, 0.2);
	border: none;
	border-radius: 12px;
	cursor: pointer;
	transition: background 0.4s ease, transform 0.4s ease;
}

button:hover {
	background: rgba(255, 255, 255, 0.3);
	transform: scale(1.05);
}

button:active {
	transform: scale(0.98);
}

a:focus-visible {
	outline: 3px solid rgba(255, 255, 255, 0.6);
	outline-offset: 4px;
}

@keyframes gradientShift {
	0% {
		background: linear-gradient(rgba(0, 0, 0, 0.45), rgba(0, 0, 0, 0.45)), linear-gradient(45deg, #6e7dff, #00b5e2);
	}
	50% {
		background: linear-gradient(rgba(0, 0, 0, 0.45), rgba(0, 0, 0, 0.45)), linear-gradient(45deg, #00b5e2, #6e7dff);
	}
	100% {
		background: linear-gradient(rgba(0, 0, 0, 0.45), rgba(0, 0, 0, 0.45)), linear-gradient(45deg, #6e7dff, #00b5e2);
	}
}

@keyframes bounce {
	0%, 100% {
		transform: translateY(0);
	}
	50% {
		transform: translateY(-10px);
	}
}

@keyframes float {
	from {
		transform: translateY(0);
	}
	to {
		transform: translateY(-10px);
	}
}

@keyframes pulse {
	0%, 100% {
		transform: scale(1);
	}
	50% {
		transform: scale(1.05);
	}
}

@media (max-width: 768px) {
	h1 {
		font-size: clamp(1.5em, 8vw, 3.5em);
		max-width: 100%;
		padding: 0 15px;
		overflow-wrap: anywhere;
	}
	li {
		width: 90%;
		font-size: 1.4em;
		padding: 20px 15px;
	}
	a {
		max-width: 100%;
		padding: 10px 18px;
		font-size: 1.3em;
		overflow-wrap: anywhere;
	}
	p {
		font-size: 1.2em;
		padding: 0 15px;
	}
	.note {
		font-size: 0.95em;
	}
	.version {
		font-size: 1.1em;
		margin-top: 30px;
	}
}

@media (prefers-reduced-motion: reduce) {
	body,
	h1,
	li,
	a {
		animation: none;
		transition: none;
	}
}
)css";

}  // namespace vemora::server
